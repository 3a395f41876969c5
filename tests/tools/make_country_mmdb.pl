#!/usr/bin/perl
# Writes a small country database in the MaxMind DB format for tests:
#   make_country_mmdb.pl OUTPUT
# 192.0.2.0/24 is CN, 198.51.100.0/24 is US, 2001:db8:1::/48 is JP; 203.0.113.0/24 has a record without a
# country. IPv4-mapped IPv6 addresses reach the IPv4 networks.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $output = shift or die "usage: $0 OUTPUT\n";

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 24,
    database_type            => 'GeoLite2-Country',
    languages                => ['en'],
    description              => { en => 'test country database' },
    alias_ipv6_to_ipv4       => 1,
    remove_reserved_networks => 0,
    map_key_type_callback    => sub { $_[0] eq 'country' || $_[0] eq 'continent' ? 'map' : 'utf8_string' },
);

my %networks = (
    '192.0.2.0/24'    => { country   => { iso_code => 'CN' } },
    '198.51.100.0/24' => { country   => { iso_code => 'US' } },
    '2001:db8:1::/48' => { country   => { iso_code => 'JP' } },
    '203.0.113.0/24'  => { continent => { code     => 'AS' } },
);
$tree->insert_network($_, $networks{$_}) for sort keys %networks;

open my $fh, '>:raw', $output or die "open $output: $!\n";
$tree->write_tree($fh);
close $fh or die "close $output: $!\n";
